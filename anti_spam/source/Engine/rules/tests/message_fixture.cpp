/*
 * Makes the inputs for tests of message bindings: a message run through a real ContentInterpreter,
 * the output of shell tools, and base64 text for MIME bodies. A test can pack files with Shell,
 * wrap their bytes with Base64Lines into a message text, and give that to ParsedMessage, whose
 * entities it then reaches by position.
 */
#include "message_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "testing/codepage/codepage_context.h"
#include "mime_entity.h"

namespace bindingtest {

// calls_ is declared ahead of interpreter_, so the pointer handed over here stays valid until the
// interpreter is destroyed.
ParsedMessage::ParsedMessage(const std::string& message)
    : interpreter_(std::make_unique<ContentInterpreter>(vex_default_allocator(), vextest::SharedCodepageContext(),
                                                        nullptr, &calls_)) {
    EXPECT_EQ(interpreter_->put_data(message.data(), message.size(), true), 0);
}

ContentEntity* ParsedMessage::Entity(int index) {
    ContentEntity* entity = interpreter_->GetRootEntity();
    // Index 0 is the root; an index past the last entity gives null.
    for (; entity != nullptr && index > 0; --index) {
        entity = interpreter_->NextEntity(entity);
    }
    return entity;
}

std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

std::string Base64Lines(const std::string& bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t line = 0;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            group |= static_cast<uint8_t>(bytes[i + 2]);
        // The single byte 'a' (0x61) gives digits 24 and 16, then padding: "YQ==".
        out += kDigits[(group >> 18) & 63];
        out += kDigits[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
        // 19 groups of four digits make 76 characters, the longest line MIME allows in base64.
        if (++line == 19) {
            out += "\n";
            line = 0;
        }
    }
    return out + "\n";
}

}  // namespace bindingtest
