// Placeholder until the reader's tests land.
