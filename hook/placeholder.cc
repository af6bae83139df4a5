// Replaced as the hook engine lands.
