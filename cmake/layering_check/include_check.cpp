// Built only by the CTest test `include_against_layering_fails_to_build`, never into a program:
// the upstream component may include the exchange's headers (it depends on it), never the
// tunnel's (the tunnel depends on it).
#include KESTRO_CHECKED_HEADER
