/*
 * Reads the command line into CommandLineOptions, picks a thread count, quotes paths and records
 * termination signals. The signal part has two halves: SetTerminationHandler installs a handler,
 * and OnTerminationSignal, when it is the one installed, leaves the signal number in
 * receivedSignal for code outside the handler to read.
 */
#include "ProgramEntry.h"

#include <cstdlib>
#include <iostream>

#include <boost/program_options.hpp>

namespace po = boost::program_options;

volatile std::sig_atomic_t receivedSignal = 0;

CommandLineOptions ParseCommandLine(int argc, const char* const argv[]) {
    po::options_description description("Options", 80, 40);
    description.add_options()
        ("help,h", "Show help message")
        ("config,c", po::value<std::string>(), "Path to config file")
        ("update,u", "Update virus bases")
        ("version,v", "Print verison and exit");
    po::variables_map variables;
    try {
        po::store(po::parse_command_line(argc, argv, description), variables);
        po::notify(variables);
    } catch (const po::error&) {
        std::cout << description << std::endl;
        std::exit(1);
    }
    if (variables.count("help")) {
        std::cout << description << std::endl;
        std::exit(0);
    }
    CommandLineOptions options;
    if (variables.count("config")) {
        options.configPath = variables["config"].as<std::string>();
    } else {
        // canonical throws when the file does not exist; the error is only printed, so configPath
        // then stays empty and the other options are still returned.
        try {
            options.configPath = std::filesystem::canonical(argc > 0 ? argv[0] : "").parent_path() / "vex.conf";
        } catch (const std::filesystem::filesystem_error& error) {
            std::cerr << "Error resolving default config path: " << error.what() << std::endl;
        }
    }
    options.updateOnly = variables.count("update") != 0;
    options.showVersion = variables.count("version") != 0;
    return options;
}

// Integer division rounds down: 7 threads give 3, and 4, the first count above the limit, gives 2.
unsigned SharedPoolSize(unsigned hardwareThreads) { return hardwareThreads > 3 ? hardwareThreads / 2 : 1; }

std::string QuotedPath(const std::filesystem::path& path) {
    std::string quoted = "\"";
    for (const char c : path.string()) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// A handler can interrupt the program at almost any point, so it does just one store to a volatile
// sig_atomic_t, which the language permits there.
void OnTerminationSignal(int sig) { receivedSignal = sig; }

void SetTerminationHandler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler != nullptr ? handler : SIG_DFL;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}
