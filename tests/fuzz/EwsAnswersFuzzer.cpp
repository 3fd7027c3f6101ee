// What an Exchange server answers to Autodiscover, FindFolder and GetFolder.
#include "platform/ews/EwsXml.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = velmoran::fuzz::AsText(data, size);
    (void)velmoran::ews::ParseAutodiscoverAnswer(body);
    (void)velmoran::ews::ParseFolderAnswer(body, velmoran::ews::Operation::FindFolder);
    (void)velmoran::ews::ParseFolderAnswer(body, velmoran::ews::Operation::GetFolder);
    return 0;
}
