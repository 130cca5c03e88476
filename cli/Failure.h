#pragma once

#include <stdexcept>
#include <string>

namespace kz::cli
{
// kz-loudness's exit statuses; the README and --help list exactly these.
enum class ExitStatus
{
    success = 0,
    fileFailed = 1,     // a file could not be read, rendered or written
    badCommandLine = 2, // an unknown option, a value out of range, options that do not go together
    targetMissed = 3,   // --exact could not bring the output within 0.1 LU of the target
    doesNotComply = 4   // a file does not comply with --check's preset, or its loudness claims do not agree (--verify)
};

// The status a run ends with when several apply: a bad command line, then a failed file, then
// "does not comply" (compliance is what a delivery asks), then "--exact missed".
ExitStatus worse (ExitStatus a, ExitStatus b);

// Whatever stops kz-loudness or one of its files: one line for the user, naming the file where
// there is one, and the exit status it leads to.
class Failure : public std::runtime_error
{
public:
    Failure (ExitStatus status, const std::string& message);

    ExitStatus status() const noexcept { return exitStatus; }

private:
    ExitStatus exitStatus;
};

// A problem with one file: "<the file as messages name it>: <problem>", exit status 1.
Failure fileFailure (const std::string& shownFile, const std::string& problem);

// A command line that cannot run: exit status 2, with a pointer to --help.
Failure usageFailure (const std::string& problem);

// The one place failures reach the user: "kz-loudness: <message>" as one line on stderr. Returns
// the failure's exit status.
ExitStatus report (const Failure& failure);

// A remark that is no failure ("--target -23.04 is used as -23.0 ..."), in the same form.
void note (const std::string& message);

// Runs work for one file; an exception from a library (anything but a Failure) becomes that file's
// failure, its own text after the file's name.
template <typename Work>
auto failingAs (const std::string& shownFile, Work&& work) -> decltype (work())
{
    try
    {
        return work();
    }
    catch (const Failure&)
    {
        throw;
    }
    catch (const std::exception& e)
    {
        throw fileFailure (shownFile, e.what());
    }
}
} // namespace kz::cli
