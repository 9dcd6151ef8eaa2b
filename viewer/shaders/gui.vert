// The toolkit's vertices: position in display units, texture coordinates and a packed colour.
#version 450

layout(location = 0) in vec2 position;
layout(location = 1) in vec2 coordinates;
layout(location = 2) in vec4 tint;

// Maps display units to clip space: clip = position * scale + offset.
layout(push_constant) uniform Placement {
    vec2 scale;
    vec2 offset;
} placement;

layout(location = 0) out vec4 vertex_tint;
layout(location = 1) out vec2 vertex_coordinates;

void main() {
    vertex_tint = tint;
    vertex_coordinates = coordinates;
    gl_Position = vec4(position * placement.scale + placement.offset, 0.0, 1.0);
}
