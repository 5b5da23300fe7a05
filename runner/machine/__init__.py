"""The machine record: what a run measured on, read from the system, every field that
cannot be read left None."""
