/*
 * Turns the callbacks of a tokenizer run into one string, so that a test can compare events,
 * errors and their order with a single literal. One recorder can be both the reader and the error
 * handler of a run. Characters of one mode gather in an open text run, which a tag, an error or
 * Take ends before anything else is written.
 */
#pragma once

#include <string>

#include "HtmlReader.h"

namespace html_test {

inline std::string Str(const TEString<char>& s) { return s.Data() != nullptr ? std::string(s.Data(), s.Length()) : ""; }

// Writes every event into one line: text runs as "0:abc" (by mode), tags as "<a href=x>" and
// "</p>", errors as "!1[a href x]".
class Recorder : public zel::HtmlReader, public zel::EventHandler {
public:
    std::string out;

    void OnOpenTag(const TEString<char>& name, const zel::HtmlAttributeList& attributes) override {
        Close();
        out += "<" + Str(name);
        for (int64_t i = 0; i < attributes.size(); ++i) {
            out += " " + Str(attributes[i].name) + "=" + Str(attributes[i].value);
        }
        out += ">";
    }
    void OnCloseTag(const TEString<char>& name) override {
        Close();
        out += "</" + Str(name) + ">";
    }
    void OnChar(int c, int mode) override {
        // A mode change inside text starts a new run with its own prefix, so decoded and plain
        // characters stay apart: "0:x |2:&|".
        if (mode != mode_) {
            Close();
            out += std::to_string(mode) + ":";
            mode_ = mode;
        }
        out += static_cast<char>(c);
    }
    void OnError(uint32_t code) override {
        Close();
        out += "!" + std::to_string(code);
    }
    void OnError(uint32_t code, const TEString<char>& text) override {
        Close();
        out += "!" + std::to_string(code) + "[" + Str(text) + "]";
    }
    void OnError(uint32_t code, const TEString<char>& token, const zel::HtmlAttributeList& attributes) override {
        Close();
        out += "!" + std::to_string(code) + "[" + Str(token);
        for (int64_t i = 0; i < attributes.size(); ++i) {
            out += " " + Str(attributes[i].name) + " " + Str(attributes[i].value);
        }
        out += "]";
    }
    // Swapping leaves out empty, so the recorder can go on to another run.
    std::string Take() {
        Close();
        std::string s;
        s.swap(out);
        return s;
    }

private:
    void Close() {
        // A mode of -1 means no run is open, so two adjacent tags get no bar between them.
        if (mode_ >= 0) out += "|";
        mode_ = -1;
    }
    int mode_ = -1;
};

}  // namespace html_test
