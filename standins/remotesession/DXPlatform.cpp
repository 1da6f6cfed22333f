// The family's shared window layer: platform/ objects only (linked whole).
