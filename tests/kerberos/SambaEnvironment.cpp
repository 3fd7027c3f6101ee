/*
 * Registers a GoogleTest environment during static initialisation; its SetUp starts the controller
 * and keeps a failure's text for the accessors below.
 */
#include "tests/kerberos/SambaEnvironment.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/kerberos/KerberosProfile.h"

namespace velmoran::testing {

namespace {

class SambaEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // As the program does at its start.
        velmoran::kerberos::KerberosProfile::ApplyToProcess();
        try {
            dc = std::make_unique<TestSambaDc>();
        } catch (const std::exception& e) {
            problem = e.what();
        }
    }
    void TearDown() override { dc.reset(); }

    std::unique_ptr<TestSambaDc> dc;
    std::string problem;
};

// GoogleTest owns and deletes the registered environment, so nothing here may delete it.
SambaEnvironment* const g_samba =
    static_cast<SambaEnvironment*>(::testing::AddGlobalTestEnvironment(new SambaEnvironment));

}  // namespace

// Also null before SetUp and after TearDown, so call it from running tests.
const TestSambaDc* SambaController() {
    return g_samba->dc.get();
}

const std::string& SambaProblem() {
    return g_samba->problem;
}

}  // namespace velmoran::testing
