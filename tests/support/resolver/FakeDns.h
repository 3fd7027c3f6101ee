#pragma once
// Fixed DNS answers for tests, through libresolv-wrapper. The test binary runs with the
// wrapper preloaded (see velmoran_resolver_test_environment in this folder's CMakeLists.txt);
// a FakeDns points it at a records file of its own and sets the resolver's search list, and
// puts the process's previous settings back when it goes.
//
// No lookup of a test may reach the machine's configured name server: ResolverTest refuses to
// run a test unless the wrapper is the resolver the process calls and its fallback name
// server is the loopback address.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace velmoran::testing {

// Empty when every resolver call of this process is answered by the wrapper; otherwise what is
// wrong.
std::string ResolverWrapperProblem();

// Empty when host names of this process resolve through nss_wrapper from a hosts file of the
// test's (velmoran_resolver_test_environment(... HOSTS)); otherwise what is wrong.
std::string HostsWrapperProblem();

class FakeDns {
public:
    // Starts with no records and the search list "example.test" (LOCALDOMAIN set, not yet
    // read).
    FakeDns();
    ~FakeDns();
    FakeDns(const FakeDns&) = delete;
    FakeDns& operator=(const FakeDns&) = delete;

    // The wrapper answers only the first SRV line of a name.
    FakeDns& Srv(const std::string& name, const std::string& target, int port, int priority = 0,
                 int weight = 100);
    FakeDns& A(const std::string& name, const std::string& address);
    // The resolver's search list, through LOCALDOMAIN; empty means none. glibc reads
    // LOCALDOMAIN once, at the process's first lookup, and keeps that list: a test that sets its
    // own must do so before any lookup of its process (ctest runs each test in a process of its
    // own). The list is confirmed by asking the resolver; when it is not the one in effect the
    // test fails, and false comes back.
    bool SetSearchList(const std::vector<std::string>& domains);

private:
    void Write();

    TempDir m_dir;
    std::string m_lines;
    std::optional<std::string> m_previousHosts;
    std::optional<std::string> m_previousSearch;
};

// Base for tests that look names up: fails the test before its body when the wrapper is not
// in charge.
class ResolverTest : public ::testing::Test {
protected:
    void SetUp() override;
};

}  // namespace velmoran::testing
