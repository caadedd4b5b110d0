// keelstone verify
#include "cli/command.h"
#include "cli/progress.h"
#include "jobs/verify.h"

#include <atomic>
#include <cstdio>
#include <fmt/format.h>

namespace ks::cli {

namespace {

// Exit code when the container stores no digest: the computed ones are shown.
constexpr int kExitNothingStored = 3;

const CommandRegistration verify(35, [](CLI::App &app, Context &context) {
    auto *cmd = app.add_subcommand(
        "verify", "Read a container's whole media and compare it with the digests it stores (EWF: MD5, SHA1); "
                  "exit 0 verified, 1 mismatch or read error, 3 nothing stored to compare");
    auto source = std::make_shared<std::string>();
    cmd->add_option("SOURCE", *source, "Container, image file or disk device node")->required();
    cmd->callback([&context, source] {
        Device *device = openSource(context, *source);
        if (!device)
            return;
        std::printf("%s: %lld bytes%s%s\n", device->displayName.c_str(), static_cast<long long>(device->sizeBytes),
                    device->container.empty() ? "" : ", ", device->container.c_str());
        std::atomic<bool> cancel{false};
        VerifyReport report;
        {
            ProgressBar bar;
            report = verifyDevice(*device, bar.jobProgress(), cancel);
        }
        for (const HashCheck &h : report.hashes) {
            if (h.stored.empty())
                std::printf("%-5s computed %s (none stored)\n", h.name.c_str(), h.computed.c_str());
            else
                std::printf("%-5s stored   %s\n      computed %s  %s\n", h.name.c_str(), h.stored.c_str(),
                            h.computed.c_str(), h.matches() ? "match" : "MISMATCH");
        }
        for (const ByteRange &r : report.readErrors)
            std::printf("read error at offset %lld, %lld bytes: %s\n", static_cast<long long>(r.offset),
                        static_cast<long long>(r.length), r.why.c_str());
        for (const ByteRange &r : report.damaged)
            std::printf("checksum error at offset %lld, %lld bytes\n", static_cast<long long>(r.offset),
                        static_cast<long long>(r.length));
        if (!report.cancelled)
            std::printf("%s\n", verdictText(report).c_str());
        switch (report.verdict()) {
        case VerifyReport::Verdict::Verified: break;
        case VerifyReport::Verdict::NothingStored: context.exitCode = kExitNothingStored; break;
        default: context.exitCode = kExitError; break;
        }
    });
});

} // namespace

} // namespace ks::cli
