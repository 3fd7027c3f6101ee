#!/usr/bin/env bash
# scripts/check-layers against a copy of the tree with one bypass planted at a time: an include
# from the top in quotes and in angle brackets, relative ones from the file's folder, a link the
# table does not give, and a table row naming a layer the folder does not use. Each must fail
# and name what it found; the untouched copy must pass.
set -euo pipefail
source_dir=${VELMORAN_SOURCE_DIR:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir "$tree"
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$tree" -xf -

failures=0
run() {
  (cd "$tree" && bash scripts/check-layers) >"$work/out" 2>&1
}

run || {
  echo "FAIL: the untouched tree does not pass:" >&2
  cat "$work/out" >&2
  exit 1
}

# plant NAME FILE LINE EXPECTED: appends LINE to FILE, runs the check, expects a failure whose
# words hold EXPECTED, then puts the file back.
plant() {
  local name=$1 file=$2 line=$3 expected=$4
  cp "$tree/$file" "$work/saved"
  printf '%s\n' "$line" >>"$tree/$file"
  if run; then
    echo "FAIL: $name: check-layers passed" >&2
    failures=$((failures + 1))
  elif ! grep -qF -- "$expected" "$work/out"; then
    echo "FAIL: $name: check-layers failed without naming \"$expected\":" >&2
    cat "$work/out" >&2
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
  cp "$work/saved" "$tree/$file"
}

plant "an include from the top in quotes" platform/graph/GraphError.cpp \
  '#include "platform/ews/EwsAuth.h"' "GraphError.cpp includes platform/ews/EwsAuth.h"
plant "an include from the top in angle brackets" platform/graph/GraphError.cpp \
  '#include <platform/ews/EwsAuth.h>' "GraphError.cpp includes platform/ews/EwsAuth.h"
plant "a relative include" platform/graph/GraphError.cpp \
  '#include "../ews/EwsAuth.h"' "GraphError.cpp includes ../ews/EwsAuth.h"
plant "a relative include from further up" platform/http/Origin.cpp \
  '#  include "../../platform/messaging/Transport.h"' "Origin.cpp includes ../../platform/messaging"
plant "an include of a layer above" platform/http/Retry.h \
  '#include <platform/graph/GraphRequests.h>' "a layer above platform/http"
plant "a link the table does not give" platform/http/CMakeLists.txt \
  'target_link_libraries(velmoran_http PUBLIC velmoran_messaging)' \
  "links velmoran_messaging, from platform/messaging"
# A row that names a layer its folder does not use: the table says what the tree does.
cp "$tree/docs/ARCHITECTURE.md" "$work/saved"
sed -i 's/^\(| `platform\/http` .*\)| kerberos, com |$/\1| messaging, kerberos, com |/' \
  "$tree/docs/ARCHITECTURE.md"
if run || ! grep -qF "platform/http may use platform/messaging, but uses nothing of it" "$work/out"; then
  echo "FAIL: a row naming an unused layer:" >&2
  cat "$work/out" >&2
  failures=$((failures + 1))
else
  echo "ok: a row naming an unused layer"
fi
cp "$work/saved" "$tree/docs/ARCHITECTURE.md"

((failures == 0))
