#pragma once

// The stand-in real-time library opened for good, its record reset for each test, and bases whose
// plug-in information names it as library 9.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "fake_realtime/control.h"
#include "plugins_fixture.h"
#include "testing/paths.h"

namespace wrappertest {

inline constexpr uint32_t kRealtimeConfigSection = 0x5f0001;
inline constexpr uint32_t kRealtimeStampSection = 0x5f0000;

// The library's record, shared with every binding of it in this process.
inline FakeRealtimeControl& Realtime() {
    static FakeRealtimeControl* control = [] {
        const std::string path = std::string(VEX_TEST_MODULE_DIR) + "/fake_realtime.so";
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE);
        EXPECT_NE(handle, nullptr) << dlerror();
        auto block = handle != nullptr
                         ? reinterpret_cast<FakeRealtimeControlFunction>(dlsym(handle, "FakeRealtimeControlBlock"))
                         : nullptr;
        static FakeRealtimeControl none;
        return block != nullptr ? block() : &none;
    }();
    return *control;
}

inline void ResetRealtime() {
    memset(&Realtime(), 0, sizeof(FakeRealtimeControl));
}

inline std::string RealtimeInformation() {
    dwc::VexPluginsInformation info(vex_default_allocator());
    AddLibrary(info, {9, "fake_realtime.sqz", "fake_realtime.so"});
    AddWorkingDir(info, VEX_TEST_MODULE_DIR);
    return Encode(info);
}

// Holds the lock file as another process would, until destroyed.
class LockHolder {
public:
    explicit LockHolder(const std::filesystem::path& lock) : lock_(lock) {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            execlp("flock", "flock", "-n", lock.c_str(), "sleep", "5", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Held once our own attempt is refused; bounded well under a second.
        for (int i = 0; i < 200 && !held_; ++i) {
            const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
            if (fd >= 0) {
                held_ = flock(fd, LOCK_EX | LOCK_NB) != 0;
                close(fd);
            }
            if (!held_)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~LockHolder() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            // flock's child holds the lock too and is nobody's to wait for: wait for the lock itself.
            for (int i = 0; i < 200 && Locked(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bool held() const { return held_; }

private:
    bool Locked() const {
        const int fd = open(lock_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
        close(fd);
        return locked;
    }

    std::filesystem::path lock_;
    pid_t pid_ = -1;
    bool held_ = false;
};

}  // namespace wrappertest
