// Keeps a folder library valid while it has no sources yet.
