#pragma once
// The one Samba domain controller of a test program, provisioned before its first test (it
// takes tens of seconds) and stopped after its last; the program's sources share it.

#include <string>

#include "tests/support/samba/TestSambaDc.h"

namespace velmoran::testing {

// Null when the controller could not be started; SambaProblem() then says why.
const TestSambaDc* SambaController();
const std::string& SambaProblem();

}  // namespace velmoran::testing
