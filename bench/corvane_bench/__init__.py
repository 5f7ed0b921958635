"""The scenarios, servers and reports behind bench/run."""
