#pragma once

// Scan sessions over a base whose plug-in information names the recording fake engine.

#include <cstdlib>
#include <string>
#include <vector>

#include "EngineBinding.h"
#include "fake_engine/fake_engine.h"
#include "session_fixture.h"

namespace wrappertest {

class FakeSessions : public SessionTest {
protected:
    // A base whose plug-in information names the fake engine; the fake answers as control_ says.
    DataBase590 OpenFake() {
        const fs::path base = dir_ / "fake.base";
        vextest::BaseBuilder().Write(base);
        const std::string modules = VEX_TEST_MODULE_DIR;
        const std::string command = std::string(VEX_PLUGIN_INFO_TOOL) + " --working-dir " + modules + " --base " +
                                    base.string() + " " + modules + "/fake_engine.so";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        DataBase590 database = Open(base.u16string());
        if (database) {
            void** handle = static_cast<vex_engine::CVEXDataBase*>(database.get())->GetHandle();
            engine_binding::ObjectContext(*handle)->host_data = &control_;
        }
        return database;
    }

    template <typename T>
    static const T* Arg(const FakeEngineCall* call, int index) {
        return reinterpret_cast<const T*>(static_cast<uintptr_t>(call->args[index]));
    }

    // The slots of the calls so far, in order.
    std::vector<int32_t> Slots() const {
        std::vector<int32_t> slots;
        for (uint32_t i = 0; i < control_.call_count; ++i)
            slots.push_back(control_.calls[i].slot);
        return slots;
    }

    FakeEngineControl control_;
};

}  // namespace wrappertest
