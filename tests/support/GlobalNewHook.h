// GlobalNewHook.h - the test programs' replacement of the global allocation functions.
//
// Linking GlobalNewHook.cpp into a test executable replaces every global operator new and delete
// (the over-aligned forms included) with counting ones that can also be made to fail, so a test can
// prove that code gave back all it allocated from the global heap (the dictionary's pool object, the
// pool's block records, strings), and inject a failure into exactly those allocations.
#pragma once

#include <cstddef>

namespace GlobalNewHook {

/// Blocks from the global allocation functions (either form) still allocated.
long Live();

/// Calls of the throwing operator new made while armed, since the program started.
size_t ArmedCalls();

/// From now on, counts the throwing operator new in ArmedCalls() and makes the call that brings it
/// to `failAt` throw std::bad_alloc. The non-throwing form is neither counted nor failed.
void ArmThrowingAt(size_t failAt);

/// Ends ArmThrowingAt and FailNthCall.
void Disarm();

/// Makes the `n`th allocation from now, of either form, fail: the throwing form throws
/// std::bad_alloc, the non-throwing one returns null. 0 never fails.
void FailNthCall(size_t n);

} // namespace GlobalNewHook
