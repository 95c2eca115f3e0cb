import Velmor

// A chip that filters: toggles its selection.
VelmorChip {
    checkable: true
}
