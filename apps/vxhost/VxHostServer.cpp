// vxhost: serving the node, and restarting on a node reset.
#include "VxHostApp.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <kApi/kApi.h>

#include <Krona/KronaServer.h>
#include <Vx/Exception.h>
#include <Vx/Logging.h>
#include <VxRouter/ResourceRouter.h>
#include <VxCommon/ProblemsManager.h>
#include <VxUtils/VcUtils.h>

namespace VxHost
{

namespace
{

// How long a reset waits for a client to be served the final upgrade status (microseconds):
// without any client the node still resets, a little later.
constexpr k64u RESET_WAIT_US = 30ull * 1000 * 1000;
constexpr k64u RESET_WAIT_SLICE_US = 200ull * 1000;

// The library's reset request; runs on the upgrader's runner thread, so it only raises a flag
// for the main thread, which takes the server down.
kStatus OnResetNode(void* receiver, kNode, kBool)
{
    static_cast<std::atomic<bool>*>(receiver)->store(true);
    return kOK;
}

// The routes of the API: every resource, the event stream, the session and the JSON files; not
// the files of the node's page.
bool IsApiRoute(const VxApi::RouteEntry& route)
{
    return route.kind != VxApi::RouteEntry::Kind::FILE || route.contentType.rfind("application/json", 0) == 0;
}

std::string ServerAddress(const Options& options, int port)
{
    const bool v6 = options.bindAddress.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + options.bindAddress + "]" : options.bindAddress) + ":" + std::to_string(port);
}

// The program again, on the same node and port, as a new process image: what survives the
// reset is exactly what is on disk.
void Restart(char** argv, const Options& options, int port)
{
    std::vector<std::string> args;
    for (char** arg = argv; *arg != nullptr; ++arg)
    {
        args.emplace_back(*arg);
    }
    if (options.port == 0)
    {
        args.emplace_back("--port");
        args.emplace_back(std::to_string(port));
    }
    std::vector<char*> pointers;
    for (std::string& arg : args)
    {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    std::cout << "vxhost: node reset: restarting" << std::endl;
    // Signals blocked here would stay blocked in the new image.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    execv("/proc/self/exe", pointers.data());
    std::cerr << "vxhost: cannot restart: " << std::strerror(errno) << std::endl;
}

} // namespace

void BlockStopSignals()
{
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

int ServeNode(const Options& options, Node& node, char** argv)
{
    // The server builds its own controller over the node.
    node.controller.reset();
    VxCommon::ProblemsManager problems;
    VxApi::ResourceRouter router;
    // Before the server: its upgrader reports the previous upgrade while it is built.
    NodeMessages messages(router);
    std::atomic<bool> resetRequested{false};
    VcUtils_SetResetNodeHandler(OnResetNode, &resetRequested);
    std::unique_ptr<VxStdCommon::KronaServer> server;
    std::unique_ptr<UpgradeOutcomes> outcomes;
    int port = 0;
    bool tokenRequired = false;
    try
    {
        VxApi::RouterOptions routerOptions;
        routerOptions.bindAddress = options.bindAddress;
        routerOptions.port = options.port;
        if (options.maxBodyBytes != 0)
        {
            routerOptions.maxBodyBytes = options.maxBodyBytes;
        }
        std::string error;
        if (!ReadOperatorTokenHash(options, routerOptions.operatorTokenHash, error) ||
            !ReadAllowedHosts(options, routerOptions.allowedHosts, error))
        {
            // Serving without the token the operator configured would open the node to anyone.
            std::cerr << "vxhost: " << error << std::endl;
            VcUtils_SetResetNodeHandler(nullptr, nullptr);
            return 1;
        }
        tokenRequired = !routerOptions.operatorTokenHash.empty();
        ServeWebPage(router);
        router.ServeApiDescription(API_DESCRIPTION_PATH,
                                   {"Node server", options.version,
                                    "The node's REST API: its documents, commands, event stream and session, "
                                    "as this node serves them."});
        // Bound first, so that the node reports the port it really serves on; connections are
        // taken only once the resources are registered, so that no client meets a node without
        // them (a client that connects earlier is refused and tries again).
        port = router.Bind(routerOptions);
        server = std::make_unique<VxStdCommon::KronaServer>(*node.system, router, problems, static_cast<k32u>(port),
                                                            options.version);
        outcomes = std::make_unique<UpgradeOutcomes>(router, server->Upgrader());
        router.Listen();
        // The node serves: the firmware on trial has to prove itself from now on.
        if (server->Trial() != nullptr)
        {
            server->Trial()->Watch(static_cast<k32u>(port));
        }
    }
    catch (const Vx::Exception& e)
    {
        std::cerr << "vxhost: cannot serve the node: " << e.Describe() << std::endl;
        router.Stop();
        VcUtils_SetResetNodeHandler(nullptr, nullptr);
        return 1;
    }

    const std::string url = ServerAddress(options, port);
    std::cout << "\nserving node on " << url << "/ (SIGINT or SIGTERM stops)\n";
    // The routes as the router has them, the same table the API description is made from; the
    // page's own files are behind "/".
    for (const VxApi::RouteEntry& route : router.RouteTable())
    {
        if (IsApiRoute(route))
        {
            std::cout << "  " << route.method << std::string(5 - route.method.size(), ' ') << url << route.path
                      << "\n";
        }
    }
    std::cout << (tokenRequired ? "changes (POST) need the node's operator token: Authorization: Bearer TOKEN\n"
                                : "changes (POST) need no operator token (vxhost --new-token makes one)\n")
              << std::flush;

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    int stopSignal = 0;
    while (!resetRequested)
    {
        timespec interval{0, 100 * 1000 * 1000};
        int received = sigtimedwait(&stopSignals, nullptr, &interval);
        if (received == SIGINT || received == SIGTERM)
        {
            stopSignal = received;
            break;
        }
    }

    // A rollback's reset has no final upgrade status to wait for: the trial event tells it.
    const bool rolledBack = server->Trial() != nullptr && server->Trial()->ResetPending();
    if (stopSignal == 0 && rolledBack)
    {
        Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ROUTINE, "ServeNode",
                            "Node reset after a rollback");
    }
    if (stopSignal == 0 && !rolledBack)
    {
        Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ROUTINE, "ServeNode",
                            "Node reset requested: waiting for a client to read the final status");
        // Waited in slices, so that SIGINT or SIGTERM still stops the node meanwhile.
        const auto waitStart = std::chrono::steady_clock::now();
        bool fetched = false;
        for (k64u waited = 0; waited < RESET_WAIT_US && !fetched; waited += RESET_WAIT_SLICE_US)
        {
            fetched = server->Upgrader().WaitForStatusSent(RESET_WAIT_SLICE_US);
            timespec none{0, 0};
            int received = sigtimedwait(&stopSignals, nullptr, &none);
            if (received == SIGINT || received == SIGTERM)
            {
                stopSignal = received;
                break;
            }
        }
        const long long waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - waitStart)
                                       .count();
        if (fetched)
        {
            Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ROUTINE, "ServeNode",
                                "Node reset: a client fetched the final status after %lld ms", waitedMs);
        }
        else if (stopSignal == 0)
        {
            Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_WARNING, "ServeNode",
                                "Node reset: no client fetched the final status within %llu s; resetting anyway",
                                static_cast<unsigned long long>(RESET_WAIT_US / 1000000));
        }
    }
    // Requests under way finish, then nothing reaches the resources any more; the trial's watch
    // ends (a running health check is killed) before its listeners go.
    router.Stop();
    if (server->Trial() != nullptr)
    {
        server->Trial()->Stop();
    }
    outcomes.reset();
    server.reset();
    VcUtils_SetResetNodeHandler(nullptr, nullptr);
    if (stopSignal != 0)
    {
        std::cout << "vxhost: " << (stopSignal == SIGINT ? "SIGINT" : "SIGTERM") << ": stopped" << std::endl;
        return 0;
    }
    node.system.reset();
    Restart(argv, options, port);
    return 1;
}

} // namespace VxHost
