// The client's connection and byte metrics, reached only through the model's getters.
#pragma once

#include "lib/metrics/metrics.h"

namespace oskal::client {

struct ClientMetrics {
    explicit ClientMetrics(lib::sync::Clock& clock = lib::sync::systemClock())
        : connMeter(clock), connTimer(clock), proxySetupTimer(clock), bytesIn(1028, 0.015, clock),
          bytesOut(1028, 0.015, clock) {}

    lib::metrics::Gauge connGauge;
    lib::metrics::Meter connMeter;       // one mark per proxy connection whose local leg opened
    lib::metrics::Timer connTimer;       // each joined pair, from wrapping to the end of both directions
    lib::metrics::Timer proxySetupTimer; // opening the local leg
    lib::metrics::Histogram bytesIn;     // per pair, public side to local service
    lib::metrics::Histogram bytesOut;    // per pair, local service to public side
    lib::metrics::Counter bytesInCount;
    lib::metrics::Counter bytesOutCount;
};

} // namespace oskal::client
