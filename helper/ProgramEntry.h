#pragma once

// The program's command line, its shared pool size and its termination signals.

#include <csignal>
#include <filesystem>
#include <string>

struct CommandLineOptions {
    std::filesystem::path configPath;
    bool updateOnly = false;
    bool showVersion = false;
};

inline constexpr const char* kVersionText = "Version: 'v2.3.0', id: '1bade1b2'";

// Ends the process for "help" (status 0) and for a malformed command line (status 1, so whoever
// started the program sees the mistake); both write the usage text to standard output.
CommandLineOptions ParseCommandLine(int argc, const char* const argv[]);

// Half the hardware threads, one thread for three or fewer (0: unknown).
unsigned SharedPoolSize(unsigned hardwareThreads);

// The path between double quotes, with '"' and '\' escaped.
std::string QuotedPath(const std::filesystem::path& path);

// The last termination signal received; written only by OnTerminationSignal.
extern volatile std::sig_atomic_t receivedSignal;
void OnTerminationSignal(int sig);
// SIGINT and SIGTERM to handler without automatic restart, so a blocking read fails; to the
// default action when handler is null.
void SetTerminationHandler(void (*handler)(int));
