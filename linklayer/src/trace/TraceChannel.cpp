// Trace channel.
