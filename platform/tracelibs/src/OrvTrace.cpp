// Trace-file sink.
