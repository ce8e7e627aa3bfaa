// This test program never touches the real home, defaults or support folder.
#include "IsolatedHome.hpp"

namespace {

[[maybe_unused]] ::testing::Environment* const isolatedHome =
    ::testing::AddGlobalTestEnvironment(new corvel::testsupport::IsolatedHome("velmarin-home"));

} // namespace
