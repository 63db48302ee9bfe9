// The one source of the targets that compile the precompiled headers
// (belmo_pch, belmo_pch_tests); it has nothing of its own.
