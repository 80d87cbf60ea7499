// The fault loop shared by the test programs: every runtime call of an operation fails in turn.
#pragma once

#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <kApi/kApi.h>

// Runs operation with the nth runtime call failing with a status that nothing else produces, for
// n = 1, 2, ... until it succeeds without the fault firing. Every run must leave no runtime
// allocation behind, and one in which the fault fired must return the injected status, unless
// the failing function is one whose failure the operation deliberately tolerates.
inline void ExpectEveryFaultReported(const std::function<kStatus()>& operation,
                                     const std::set<std::string>& tolerated = {})
{
    const kStatus INJECTED = kERROR_HEAP;
    for (k64u n = 1;; ++n)
    {
        ASSERT_LT(n, 100000u) << "the operation never completes";
        kSize blocks = kAlloc_Outstanding(kAlloc_App());
        kFault_Set("*", n, INJECTED);
        kStatus status = operation();
        bool fired = kFault_Fired();
        std::string firedIn = kFault_FiredIn() ? kFault_FiredIn() : "";
        kFault_Clear();
        EXPECT_EQ(blocks, kAlloc_Outstanding(kAlloc_App())) << "leak with call " << n << " (" << firedIn << ") failing";
        if (!fired)
        {
            EXPECT_EQ(kOK, status) << "the operation fails without an injected fault";
            return;
        }
        if (status == kOK)
        {
            EXPECT_TRUE(tolerated.count(firedIn)) << "call " << n << " (" << firedIn << ") failed unnoticed";
        }
        else
        {
            EXPECT_EQ(INJECTED, status) << "call " << n << " (" << firedIn << ")";
        }
    }
}
