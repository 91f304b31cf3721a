/*
 * Answers the scanner's calls from public fields that a test fills in, and keeps what was asked
 * for the test to read back. The URL engine and the reputation client log each request under a
 * mutex, while the message engine just counts with an atomic. The reputation client can also block
 * its callers between Hold and Release.
 */
#pragma once

// Scriptable stand-ins of what the scanner asks after the anti-spam check: the two anti-phishing
// engines and the cloud's URL reputation. Each counts its calls; the cloud can be held until
// released, to stand for a slow request.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "antiphishing/interim_engines.h"
#include "url_reputation.h"

namespace vextest::sdk {

class ScriptedDeterministicAP final : public vexsdk::DeterministicAPEngine {
public:
    ::oxa::result_t CheckUrl(const char* url, bool* phishing) override {
        std::lock_guard lock(mutex_);
        asked.emplace_back(url);
        *phishing = phishing_urls.count(url) != 0;
        return code;
    }

    std::set<std::string> phishing_urls;
    ::oxa::result_t code = 0;
    std::vector<std::string> asked;

private:
    std::mutex mutex_;
};

class ScriptedHeuristicAP final : public vexsdk::HeuristicAPEngine {
public:
    ::oxa::result_t CheckMessage(const void*, bool* answer) override {
        ++asked;
        *answer = phishing;
        return code;
    }

    bool phishing = false;
    ::oxa::result_t code = 0;
    std::atomic<int> asked{0};
};

class ScriptedUrlReputation final : public vexsdk::UrlReputationClient {
public:
    vexsdk::UrlReputationVerdict RequestUrlReputation(const std::vector<std::string>& urls) override {
        std::unique_lock lock(mutex_);
        // The request is logged before the wait, so calls() already counts a request that is still
        // being held.
        asked.push_back(urls);
        changed_.notify_all();
        // Waiting gives up mutex_, which lets calls() and Release() lock it meanwhile. Without a
        // Hold the condition is true at once and the call does not block.
        changed_.wait(lock, [&] { return !held_; });
        // Read after the wait, so what a test sets before Release decides the answer of a held
        // request.
        if (fails) throw std::runtime_error("cloud unreachable");
        return verdict;
    }

    void Hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void Release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        // Wakes every held request, after the lock is dropped so that a woken thread can take it.
        changed_.notify_all();
    }
    size_t calls() {
        std::lock_guard lock(mutex_);
        return asked.size();
    }

    vexsdk::UrlReputationVerdict verdict;
    bool fails = false;
    std::vector<std::vector<std::string>> asked;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
};

}  // namespace vextest::sdk
