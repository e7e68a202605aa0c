// The launcher's whole run: one pass from start to exit.
#pragma once

#include <cstdint>

#include "instance/activation.h"
#include "platform/host.h"

namespace psl {

// Idle-wait sleep of one poll, in ticks (sixtieths of a second), and the bound of the wait
// after a start, counted exactly on the steady clock.
inline constexpr std::uint32_t kPollSleepTicks = 60;
inline constexpr std::int64_t kPostStartWaitNanoseconds = 10 * std::int64_t{1000000000};
// How long a run waits for its turn at the instance folder: a little over what a run that
// holds it may take (the post-start wait and its last poll).
inline constexpr std::uint32_t kTurnWaitMilliseconds = 11500;

// Looks for a push-scan event, then brings the running instance of the scanning application for
// the run's mode to the front, or starts one and waits for it to report: the run's plan, carried
// out; `activation` shows the running instance. Always 0.
int RunLaunchSequence(Host& host, ActivationInterface& activation);

}  // namespace psl
