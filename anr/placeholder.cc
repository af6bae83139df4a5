// Replaced as ANR capture lands.
