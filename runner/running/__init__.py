"""Running the programs: each in a process group of its own, round after round."""
