// Replaced as the heap dump lands.
