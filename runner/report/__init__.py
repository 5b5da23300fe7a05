"""What the tool shows: progress and messages, the table, the comparison, the picture
and the page."""
