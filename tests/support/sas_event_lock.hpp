// For Windows tests that touch the machine's SAS event "Global\ZelkRemoteSas"
// (directly, or through an installed service that holds it): the test
// program runs each test in a process of its own, several at once, and the
// event is one per machine. Holding this lock keeps them apart.
#pragma once

#include "system/win32_support.hpp"

namespace zelk::test {

// Taken for the life of the object; owned by one test. A lock left by a test
// process that died is taken over (WAIT_ABANDONED).
class SasEventLock {
 public:
  SasEventLock() : mutex_(::CreateMutexW(nullptr, FALSE, L"Local\\ZelkRemoteSasEventTests")) {
    if (mutex_) {
      const DWORD got = ::WaitForSingleObject(mutex_.get(), 120000);
      held_ = got == WAIT_OBJECT_0 || got == WAIT_ABANDONED;
    }
  }
  ~SasEventLock() {
    if (held_) ::ReleaseMutex(mutex_.get());
  }
  SasEventLock(const SasEventLock&) = delete;
  SasEventLock& operator=(const SasEventLock&) = delete;

  bool held() const { return held_; }

 private:
  system::win32::UniqueHandle mutex_;
  bool held_ = false;
};

}  // namespace zelk::test
