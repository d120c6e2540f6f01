// Placeholders for menu actions whose subsystems are not part of this build yet. Every action the
// menu offers is implemented now; this file is kept for the next one.
