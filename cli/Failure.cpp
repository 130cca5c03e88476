#include "cli/Failure.h"

#include <cstdio>

namespace kz::cli
{
namespace
{
// Higher wins.
int precedence (ExitStatus s)
{
    switch (s)
    {
        case ExitStatus::success: return 0;
        case ExitStatus::targetMissed: return 1;
        case ExitStatus::doesNotComply: return 2;
        case ExitStatus::fileFailed: return 3;
        case ExitStatus::badCommandLine: return 4;
    }
    return 4;
}

void printLine (const std::string& message) { std::fprintf (stderr, "kz-loudness: %s\n", message.c_str()); }
} // namespace

ExitStatus worse (ExitStatus a, ExitStatus b) { return precedence (a) >= precedence (b) ? a : b; }

Failure::Failure (ExitStatus status, const std::string& message) : std::runtime_error (message), exitStatus (status) {}

Failure fileFailure (const std::string& shownFile, const std::string& problem)
{
    return Failure (ExitStatus::fileFailed, shownFile + ": " + problem);
}

Failure usageFailure (const std::string& problem)
{
    return Failure (ExitStatus::badCommandLine, problem + " (see kz-loudness --help)");
}

ExitStatus report (const Failure& failure)
{
    printLine (failure.what());
    return failure.status();
}

void note (const std::string& message) { printLine (message); }
} // namespace kz::cli
