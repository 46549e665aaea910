"""Inputs, fixtures and helpers that several test modules share."""
