// InstrumentedTest.h - the fixture of every test that counts storage and instances.
#pragma once

#include <gtest/gtest.h>

#include "TestSupport.h"

/// Starts the counting memory policy and the Tracked counters afresh.
inline void ResetInstruments() {
    CountingAllocator::Reset();
    Tracked::Reset();
}

/// Nothing allocated through the policy is left, every deallocation named the size it was given,
/// and no Tracked instance is alive or died twice.
inline void ExpectInstrumentsClean() {
    EXPECT_EQ(CountingAllocator::Get().liveAllocations, 0u);
    EXPECT_EQ(CountingAllocator::Get().liveBytes, 0u);
    EXPECT_EQ(CountingAllocator::Get().sizeMismatches, 0u);
    EXPECT_EQ(Tracked::Get().live, 0);
    EXPECT_EQ(Tracked::Get().doubleDestroys, 0u);
}

/// A test that starts with clean instruments and must end with nothing left over.
class InstrumentedTest : public ::testing::Test {
protected:
    void SetUp() override { ResetInstruments(); }
    void TearDown() override { ExpectInstrumentsClean(); }
};
