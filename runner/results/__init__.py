"""The results of a run: its measurement records and their statistics, the verdicts
between runs, and the saved file."""
