// A stand-in filter for tests of the protocol road: it answers each FILE request as directive
// lines in the queue file's envelope ask, from a small pool of threads, so replies come back in
// completion order. Test tooling only; never shipped.
//
//   T reply ok|mirrorto|addroute <text>   an action of the Ok verdict (several make one Ok)
//   T reply error|reject [<text>]         an Error or Rejected verdict
//   T reply discard|failure               a Discard or Failure verdict
//   T delay <ms>                          wait before answering
//   T log <text>                          one info log line from the answering thread
//   T throw                               `file` throws before anything is answered
//   T stray <text>                        writes <text> as a raw line of its own
//   T twice                               writes the verdict's line a second time
//   T silent                              never answers
//
// Options: --level <0..5> (the log level, info by default), --threads <n> (4 by default).

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brthelper/BRTFilter.h"

namespace {

using brthelper::BRTFilter;

struct Script {
    std::vector<BRTFilter::Ok> ok;  // at most one, gathering the actions
    std::optional<brthelper::FilterResult> verdict;
    int delayMs = 0;
    std::vector<std::string> logs;
    std::vector<std::string> strays;
    bool throws = false;
    bool twice = false;
    bool silent = false;
};

// The envelope ends at the first empty line; a CR before an LF does not belong to the line.
std::vector<std::string> EnvelopeLines(const std::string& content) {
    std::vector<std::string> lines;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            break;
        }
        lines.push_back(line);
    }
    return lines;
}

Script ReadScript(const std::string& content) {
    Script script;
    for (const std::string& line : EnvelopeLines(content)) {
        if (!line.starts_with("T ")) {
            continue;
        }
        std::istringstream words(line.substr(2));
        std::string word, kind;
        words >> word;
        std::string rest;
        std::getline(words >> std::ws, rest);
        if (word == "reply") {
            std::istringstream parts(rest);
            parts >> kind;
            std::string text;
            std::getline(parts >> std::ws, text);
            using HeaderAction = BRTFilter::HeaderAction;
            const auto action = [&](HeaderAction a) {
                if (script.ok.empty()) {
                    script.ok.emplace_back();
                }
                script.ok.front().actions.emplace(a, text);
            };
            if (kind == "ok") {
                action(HeaderAction::addHeader);
            } else if (kind == "mirrorto") {
                action(HeaderAction::mirrorTo);
            } else if (kind == "addroute") {
                action(HeaderAction::addRoute);
            } else if (kind == "error") {
                script.verdict = BRTFilter::Error{text};
            } else if (kind == "reject") {
                script.verdict = BRTFilter::Rejected{text};
            } else if (kind == "discard") {
                script.verdict = BRTFilter::Discard{};
            } else if (kind == "failure") {
                script.verdict = BRTFilter::Failure{};
            }
        } else if (word == "delay") {
            script.delayMs = std::stoi(rest);
        } else if (word == "log") {
            script.logs.push_back(rest);
        } else if (word == "stray") {
            script.strays.push_back(rest);
        } else if (word == "throw") {
            script.throws = true;
        } else if (word == "twice") {
            script.twice = true;
        } else if (word == "silent") {
            script.silent = true;
        }
    }
    if (!script.verdict) {
        script.verdict = script.ok.empty()
                             ? brthelper::FilterResult(BRTFilter::Ok{{{BRTFilter::HeaderAction::addHeader,
                                                                       "X-Scripted: default"}}})
                             : brthelper::FilterResult(script.ok.front());
    }
    return script;
}

class ScriptedFilter : public BRTFilter {
public:
    ScriptedFilter(std::istream& input, std::ostream& output, int threads)
        : BRTFilter(input, output), pool_(static_cast<size_t>(threads)) {}

    int interfaceVersion(int) override { return 5; }
    void onQuit() override { log(info, "Scripted filter stopped"); }

    bool processCommand(Command& command) override {
        currentId_ = command.id();
        return BRTFilter::processCommand(command);
    }

    void file(std::string_view path, Callback callback) override {
        std::ifstream in{std::string(path), std::ios::binary};
        if (!in) {
            callback(Error{"cannot read " + std::string(path)});
            return;
        }
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Script script = ReadScript(content);
        if (script.throws) {
            throw std::runtime_error("scripted failure");
        }
        boost::asio::post(pool_, [this, id = currentId_, script = std::move(script), callback = std::move(callback)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(script.delayMs));
            for (const std::string& text : script.logs) {
                log(info, "{}", text);
            }
            for (const std::string& text : script.strays) {
                writeRaw(text);
            }
            if (script.silent) {
                return;
            }
            callback(*script.verdict);
            if (script.twice) {
                writeRaw(id + " DISCARD");
            }
        });
    }

    // Replies still waiting are written before the program ends.
    void finish() { pool_.join(); }

private:
    void writeRaw(const std::string& text) {
        std::lock_guard lock(outputMutex());
        output() << text << '\n' << std::flush;
    }

    boost::asio::thread_pool pool_;
    std::string currentId_;
};

}  // namespace

int main(int argc, char** argv) {
    int level = brthelper::Logger::info;
    int threads = 4;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--level") {
            level = std::stoi(argv[i + 1]);
        } else if (option == "--threads") {
            threads = std::stoi(argv[i + 1]);
        }
    }
    std::ios::sync_with_stdio(false);
    ScriptedFilter filter(std::cin, std::cout, threads);
    filter.setLevel(level);
    filter.run();
    filter.finish();
    return 0;
}
