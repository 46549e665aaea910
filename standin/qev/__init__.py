"""Stand-in for the optional expression engine, in plain pandas; see standin/README.md."""
