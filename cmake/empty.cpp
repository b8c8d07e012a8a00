// Placeholder translation unit for a package without sources.
