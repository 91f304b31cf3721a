// BRT-VEX: the mail server's filter helper. Standard output is the protocol, so every message of
// its own goes through the helper's log lines, and failures before the helper exists to stderr.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <memory>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "FileConfig.h"
#include "ProgramEntry.h"
#include "Statistics.h"
#include "VexAPI.h"
#include "VexHelper.h"

namespace {

void SetTerminationSignalsBlocked(bool blocked) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &signals, nullptr);
}

std::filesystem::path ProgramDirectory(const char* argv0) {
    std::error_code error;
    const auto program = std::filesystem::canonical(argv0 != nullptr ? argv0 : "", error);
    return error ? std::filesystem::path() : program.parent_path();
}

// The components in order of creation; destroyed in reverse, with configuration changes ended
// first so that none reaches a component being taken apart.
struct Components {
    std::unique_ptr<FileConfig> config;
    std::unique_ptr<VexAPI> scanService;
    std::unique_ptr<Statistics> statistics;
    std::unique_ptr<VexHelper> helper;

    ~Components() {
        if (config) {
            config->stopWatching();
        }
        helper.reset();
        statistics.reset();
        scanService.reset();
        config.reset();
    }
};

int Run(int argc, const char* const argv[]) {
    const CommandLineOptions options = ParseCommandLine(argc, argv);
    if (options.showVersion) {
        std::cout << kVersionText << std::endl;
        return 0;
    }
    // Every thread started from here on inherits the mask; only the main thread takes the signals,
    // so they always interrupt its read of standard input.
    SetTerminationSignalsBlocked(true);
    boost::asio::thread_pool pool(SharedPoolSize(std::thread::hardware_concurrency()));
    const auto stopPool = [&pool] {
        pool.stop();
        pool.join();
    };
    std::error_code error;
    if (options.configPath.empty() || !std::filesystem::exists(options.configPath, error)) {
        std::cerr << "Config not found: " << QuotedPath(options.configPath) << std::endl;
        stopPool();
        return 1;
    }
    int status = 0;
    bool signalled = false;
    {
        Components components;
        try {
            components.config = std::make_unique<FileConfig>(options.configPath, pool.get_executor());
            components.scanService = std::make_unique<VexAPI>(*components.config, pool.get_executor());
            components.statistics =
                std::make_unique<Statistics>(pool.get_executor(), ProgramDirectory(argc > 0 ? argv[0] : nullptr));
            components.statistics->setProductName("AntiSpam");
            RegisterStatisticsParams(*components.statistics);
            components.helper = std::make_unique<VexHelper>(std::cin, std::cout, *components.scanService,
                                                            *components.config, *components.statistics);
            VexHelper& helper = *components.helper;
            helper.log(brthelper::Logger::info, "{}", kVersionText);
            helper.log(brthelper::Logger::info, "Using config file: {}", QuotedPath(options.configPath));
            if (!helper.init()) {
                status = 1;
            } else {
                helper.updateDatabases();
                if (!options.updateOnly) {
                    SetTerminationHandler(OnTerminationSignal);
                    SetTerminationSignalsBlocked(false);
                    helper.log(brthelper::Logger::info, "{}", helper.versionInfo());
                    helper.run();
                    helper.log(brthelper::Logger::info, "Shutting down");
                    const int sig = receivedSignal;
                    if (sig == SIGTERM || sig == SIGINT) {
                        struct sigaction action {};
                        action.sa_handler = SIG_DFL;
                        sigemptyset(&action.sa_mask);
                        sigaction(sig, &action, nullptr);
                        kill(getpid(), sig);
                        signalled = true;
                    }
                    SetTerminationHandler(nullptr);
                } else {
                    SetTerminationSignalsBlocked(false);
                }
                if (!signalled) {
                    const bool updated = helper.waitDatabaseUpdate();
                    // A change arriving now could start a new engine behind the shutdown.
                    components.config->stopWatching();
                    components.scanService->shutdown();
                    if (options.updateOnly && !updated) {
                        status = 1;
                    }
                }
            }
        } catch (const std::exception& failure) {
            std::cerr << failure.what() << std::endl;
            status = 1;
        }
    }
    stopPool();
    return status;
}

}  // namespace

int main(int argc, char* argv[]) { return Run(argc, argv); }
