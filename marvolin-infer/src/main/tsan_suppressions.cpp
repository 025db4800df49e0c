// The system's gRPC (with its upb message code), Abseil, protobuf and oneDNN libraries are not
// built with ThreadSanitizer, so it cannot see their synchronisation and reports every hand-over
// through them (a call's buffers, the reactor's deletion, oneDNN's primitive cache, gRPC's timer
// thread reading a status its completion-queue thread wrote) as a race. Reports passing through
// those libraries are set aside; our own threads (the blocking pool, the models) stay checked.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libupb.so\n"
         "race:libabsl_\n"
         "race:libprotobuf.so\n"
         "race:libdnnl.so\n"
         "race:dnnl::\n"
         "race:libgomp.so\n";
}
