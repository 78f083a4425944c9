// Filled in by its carrier's change.
