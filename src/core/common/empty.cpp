// Keeps the core library non-empty while components are added.
