#pragma once

// The viewer's own DTLS identity. GStreamer gives every DTLS element of a process one RSA-2048
// certificate, made with the first of them: a prime search of 100-400 ms that a first answer
// waits for. A viewer instead makes an ECDSA P-256 certificate in well under a millisecond and
// hands it to each DTLS decoder its peer element makes.

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <string>

#include "platform/error.h"

namespace zorvel {

struct DtlsCertificate {
  // The certificate, then its private key, in PEM: what GStreamer's DTLS decoders take.
  std::string pem;
  // "sha-256 " and the certificate's digest as upper-case hexadecimal pairs separated by ":",
  // the value of an SDP fingerprint attribute.
  std::string fingerprint;
};

// A self-signed certificate on a new ECDSA P-256 key, valid for a year, with a random serial
// number and name.
Result<DtlsCertificate> make_dtls_certificate();

// Every DTLS decoder that `webrtcbin` makes from now on uses `certificate`, and put_fingerprint
// writes its fingerprint into the descriptions the element creates.
void use_dtls_certificate(GstElement* webrtcbin, const DtlsCertificate& certificate);

// webrtcbin computes the fingerprint it describes from the whole PEM text it was given, the
// private key included, so a certificate of our own would be announced under a digest that
// matches nothing. Replaces every fingerprint attribute of `description` with the one
// use_dtls_certificate gave `webrtcbin`; changes nothing for an element that has none.
void put_fingerprint(GstElement* webrtcbin, GstSDPMessage* description);

// Makes GStreamer's per-process default certificate, if it is not made yet, with a stand-in
// key: random numbers of the RSA key's size in place of its primes, in microseconds instead of a
// prime search. Such a key signs nothing a peer accepts, so only a process whose every DTLS
// decoder gets a certificate of its own (use_dtls_certificate) may ask for it. Other threads
// that make an RSA key meanwhile get a real one.
void make_stand_in_default_certificate();

}  // namespace zorvel
