/*
 * Adds one loop's counters into totals that the caller holds, so calling it for several loops with
 * the same totals sums them; each field is added, never reset, so the totals must start at zero.
 */
#include "core/loop_stats.h"

namespace core {

void addLoopStats(const LoopStats& stats, LoopStatsTotals& totals) {
    const auto read = [](const LoopStats::Counter& c) { return c.load(std::memory_order_relaxed); };
    totals.connectionsOpen += read(stats.connectionsOpen);
    totals.connectionsAccepted += read(stats.connectionsAccepted);
    totals.acceptPauses += read(stats.acceptPauses);
    totals.overLimit503 += read(stats.overLimit503);
    totals.requestTimeouts408 += read(stats.requestTimeouts408);
    totals.idleCloses += read(stats.idleCloses);
    totals.stalledSends += read(stats.stalledSends);
    totals.abortedAnswers += read(stats.abortedAnswers);
}

} // namespace core
