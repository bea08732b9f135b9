#pragma once

#include <thread>
#include <vector>

namespace zorvel {

// What a first connection would otherwise wait for, started early on threads of its own: the
// DTLS certificate (GStreamer makes one per process, with the first DTLS element, in a few
// hundred milliseconds) and, for a receiving side, the plugins of the receive chains (the libav
// decoders take a quarter of a second or more to load). Both are one-time costs that GStreamer
// keeps, so a later webrtcbin or decoder built while they run waits for the same work instead of
// doing it again. A receiving side also sets up the overlay's icon renderer, which the first
// frame would otherwise wait for. A second warm-up finds the work done and ends at once. The
// threads end on their own; dropping the handles joins them.
//
// A viewer gives every DTLS decoder a certificate of its own (app/webrtc/certificate.h) and asks
// for a stand-in default certificate, made at once, instead of GStreamer's prime search.
enum class DefaultCertificate { Real, StandIn };
std::vector<std::jthread> warm_up_webrtc(bool receive_chains,
                                         DefaultCertificate certificate = DefaultCertificate::Real);

}  // namespace zorvel
