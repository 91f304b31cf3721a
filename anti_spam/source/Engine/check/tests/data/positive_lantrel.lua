-- A real-time rule chunk that fails while it runs.
error("broken real-time rules")
