// Simulated printer device.
