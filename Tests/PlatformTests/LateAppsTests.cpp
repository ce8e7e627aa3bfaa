#include "Platform/LateApps.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace corvel;

namespace {

// One app, marked by calls of either kind that waited in vain, asked by calls of both kinds later.
TEST(LateApps, PassesOverForItsTimeTheCallsOfTheKindThatWaitedInVain) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, bool>> marks; // when a call waited in vain, and whether it was patient
        double askedAt;
        bool shortPassedOver;
        bool patientPassedOver;
    };
    const std::vector<Case> cases{
        {"never late", {}, 0.5, false, false},
        {"a short call waited", {{0, false}}, 0.5, true, false},
        {"a patient call waited", {{0, true}}, 0.5, true, true},
        {"a patient call, then a short one", {{0, true}, {0.1, false}}, 0.5, true, true},
        {"a short call, then a patient one", {{0, false}, {0.1, true}}, 0.5, true, true},
        {"a short call, asked once its time has come", {{0, false}}, 1.0, false, false},
        {"a patient call, then a short one after its time", {{0, true}, {1.2, false}}, 1.7, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool patientAsks : {false, true}) {
            LateApps late(1.0);
            for (const auto& [at, patient] : c.marks) late.markLate("app", at, patient);
            EXPECT_EQ(late.passesOver("app", c.askedAt, patientAsks), patientAsks ? c.patientPassedOver : c.shortPassedOver)
                << (patientAsks ? "patient" : "short");
            EXPECT_FALSE(late.passesOver("another app", c.askedAt, patientAsks));
        }
    }
}

} // namespace
