"""Plain pandas/numpy formulations the library is checked against."""
