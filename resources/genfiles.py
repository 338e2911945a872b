"""What the resource generators share."""


def holds(path, data):
    """True when the file at path holds exactly data."""
    try:
        with open(path, encoding='utf-8') as f:
            return f.read() == data
    except OSError:
        return False


def write_if_changed(path, data):
    if not holds(path, data):
        with open(path, 'w', encoding='utf-8') as f:
            f.write(data)
