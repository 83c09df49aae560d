/*
 * Tests the table that maps HANDLE values to shared kernel objects, and the last-error value kept
 * per thread. Inserting an object yields a handle, lookup gives back a shared pointer to the same
 * object, and removal notifies the object through on_handle_closed. Where an error code is checked
 * in the table tests, SetLastError(0) runs first so that an old code cannot pass for a new one.
 */
#include "platform/handles.h"

#include <gtest/gtest.h>

#include <thread>

using zph::platform::handle_insert;
using zph::platform::handle_lookup;
using zph::platform::handle_lookup_as;
using zph::platform::handle_remove;
using zph::platform::KernelObject;

namespace {

// Counts the notifications instead of setting a flag, so a repeated one would show.
class CountingObject : public KernelObject {
 public:
  void on_handle_closed() override { ++closed; }
  int closed = 0;
};

class OtherObject : public KernelObject {};

TEST(HandleTableTest, InsertLookupRemove) {
  auto object = std::make_shared<CountingObject>();
  HANDLE handle = handle_insert(object);
  ASSERT_NE(nullptr, handle);
  EXPECT_NE(INVALID_HANDLE_VALUE, handle);
  // Handles are multiples of 4, which leaves the low two bits clear.
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(handle) % 4);

  EXPECT_EQ(object, handle_lookup(handle));
  EXPECT_EQ(object, handle_lookup_as<CountingObject>(handle));
  EXPECT_EQ(nullptr, handle_lookup_as<OtherObject>(handle)) << "another kind of object";

  EXPECT_TRUE(handle_remove(handle));
  EXPECT_EQ(1, object->closed);
  SetLastError(0);
  EXPECT_EQ(nullptr, handle_lookup(handle));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  SetLastError(0);
  EXPECT_FALSE(handle_remove(handle));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  // The failed second removal must not notify the object again.
  EXPECT_EQ(1, object->closed);

  HANDLE next = handle_insert(std::make_shared<OtherObject>());
  EXPECT_NE(handle, next) << "closed handles are not reused";
  EXPECT_TRUE(CloseHandle(next));
}

TEST(HandleTableTest, CloseHandleRejectsWhatNamesNothing) {
  HANDLE stale = handle_insert(std::make_shared<OtherObject>());
  ASSERT_TRUE(CloseHandle(stale));
  // 0x7FFFFFF0 is a multiple of 4 like an issued handle, so it has to be rejected because the
  // table has no such entry.
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, stale,
                     reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFFFFF0))}) {
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(bad)) << bad;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError()) << bad;
  }
}

TEST(HandleTableTest, ObjectOutlivesItsHandleWhileHeld) {
  auto object = std::make_shared<CountingObject>();
  HANDLE handle = handle_insert(object);
  std::weak_ptr<CountingObject> watch = object;
  std::shared_ptr<KernelObject> held = handle_lookup(handle);
  // From here the table and held own the object. CloseHandle drops the table's share, and
  // held.reset() then destroys it.
  object.reset();
  EXPECT_TRUE(CloseHandle(handle));
  EXPECT_FALSE(watch.expired()) << "the caller's reference keeps it";
  held.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(LastErrorTest, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Both start at 1, so a seen_first of 0 must have come from the thread.
  DWORD seen_first = 1, seen_after = 1;
  std::thread other([&] {
    seen_first = GetLastError();
    SetLastError(ERROR_FILE_NOT_FOUND);
    seen_after = GetLastError();
  });
  // Joining first makes the thread's writes visible before they are read.
  other.join();
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), seen_first) << "a new thread starts clear";
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), seen_after);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

}  // namespace
