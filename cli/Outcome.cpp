// What became of each file of a run, and the run's exit status.
#include "cli/Outcome.h"

#include "cli/Presets.h"

namespace kz::cli
{
const char* Outcome::statusName() const
{
    return rendered() != nullptr ? "rendered" : measured() != nullptr ? "measured" : failure() != nullptr ? "failed" : "skipped";
}

std::string Outcome::reason() const
{
    if (const auto* f = failure())
        return f->what();
    if (const auto* s = skipped())
        return s->reason;
    return {};
}

ExitStatus exitStatusOf (const Outcomes& outcomes, const Preset* checked)
{
    auto status = ExitStatus::success;
    const auto complies = [checked] (const Measurement& m) { return checked == nullptr || checkOf (m, *checked).complies(); };
    for (const auto& o : outcomes)
    {
        if (const auto* r = o.rendered())
        {
            if (! r->reachedTarget)
                status = worse (status, ExitStatus::targetMissed);
            if (! complies (r->out))
                status = worse (status, ExitStatus::doesNotComply);
        }
        else if (const auto* m = o.measured(); m != nullptr && ! complies (*m))
            status = worse (status, ExitStatus::doesNotComply);
        else if (const auto* f = o.failure())
            status = worse (status, f->status());
    }
    return status;
}
} // namespace kz::cli
